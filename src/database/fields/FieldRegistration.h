#ifndef KIVO_SRC_DATABASE_FIELDS_FIELDREGISTRATION_H
#define KIVO_SRC_DATABASE_FIELDS_FIELDREGISTRATION_H

#include <kivo/database/core/Type>

// The registration of a field class: its type under SField or MField,
// created by name through createInstance.
#define KIVO_FIELD_REGISTRATION(Class, Base)                                                                           \
    Type* Class::_classType = nullptr;                                                                                 \
    void Class::init()                                                                                                 \
    {                                                                                                                  \
        if (_classType)                                                                                                \
            return;                                                                                                    \
        Base::init();                                                                                                  \
        _classType = new Type(Base::getClassType(), #Class);                                                           \
        _classType->setCreateInstanceFunction(&Class::createInstance);                                                 \
        Base::getClassType()->addChild(_classType);                                                                    \
    }                                                                                                                  \
    Object* Class::createInstance()                                                                                    \
    {                                                                                                                  \
        if (!_classType)                                                                                               \
            init();                                                                                                    \
        return new Class;                                                                                              \
    }

#endif
