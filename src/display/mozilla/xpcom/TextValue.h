// Field values as text through the field's own text form, written into a
// string the caller reuses.
#ifndef KIVO_SRC_XPCOM_TEXTVALUE_H
#define KIVO_SRC_XPCOM_TEXTVALUE_H

#include <kivo/database/fields/Field>

#include <string>

namespace kivo
{
namespace xpcom
{

/// The field's write() appended to out (cleared first).
void writeFieldText(kivo::database::Field* field, std::string& out);

} // namespace xpcom
} // namespace kivo

#endif
