// The log's forms of registry types, objects and fields.
#include <kivo/database/core/Object>
#include <kivo/database/core/Type>
#include <kivo/database/fields/Field>
#include <kivo/basic/Log>

kivoLogStream& operator<<(kivoLogStream& stream, const kivo::database::Type* type)
{
    if (!type)
        return stream << "noname(null)";
    return stream << "\"" << type->getName() << "\" (" << static_cast<const void*>(type) << ")";
}

kivoLogStream& operator<<(kivoLogStream& stream, const kivo::database::Object* object)
{
    if (!object)
        return stream << "noname(null)";
    return stream << "(" << static_cast<const void*>(object) << ")";
}

kivoLogStream& operator<<(kivoLogStream& stream, kivo::database::Field* field)
{
    if (!field)
        return stream << "noname(null)";
    // A message that is not printed does not lock the field to format it.
    if (!stream.active())
        return stream;
    kivo::database::KIVOScopedLock guard(field);
    stream << "\"" << field->getName() << "\" (" << static_cast<const void*>(field) << ") = ";
    field->write(stream.getLogBuffer());
    return stream;
}
