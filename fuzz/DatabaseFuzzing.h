// What the targets that drive the database share: a quiet start, and a
// field of a class that one input byte chooses out of the list of all
// field classes.
#ifndef KIVO_FUZZ_DATABASEFUZZING_H
#define KIVO_FUZZ_DATABASEFUZZING_H

#include <kivo/basic/Log>
#include <kivo/database/Inits>
#include <kivo/database/core/Type>
#include <kivo/database/fields/Field>
#include <kivo/database/fields/FieldClassList>

#include <cstddef>
#include <cstdint>

namespace kivo::fuzz
{

/// Registers the types; bad input is reported through the log, which would
/// drown libFuzzer's own output on the console.
inline void startDatabase()
{
    kivo::database::inits();
    kivoLog::stream().setConsole(nullptr);
}

/// The name of the field class that `choice` picks.
inline const char* fieldClassName(std::uint8_t choice)
{
#define KIVO_FIELD_CLASS_NAME(Class, Base) #Class,
    static const char* const classes[] = {KIVO_FOR_EACH_FIELD_CLASS(KIVO_FIELD_CLASS_NAME)};
#undef KIVO_FIELD_CLASS_NAME
    return classes[choice % (sizeof classes / sizeof classes[0])];
}

/// A fresh field of the registered class `name`.
inline boost::intrusive_ptr<kivo::database::Field> makeField(const char* name)
{
    boost::intrusive_ptr<kivo::database::Object> made = kivo::database::Type::createInstanceOfClass(name);
    return dynamic_cast<kivo::database::Field*>(made.get());
}

} // namespace kivo::fuzz

#endif
