// Field values as text through the field's own text form, the one the
// scene loader reads with, over streams that borrow the caller's buffers.
#ifndef KIVO_SRC_XPCOM_TEXTVALUE_H
#define KIVO_SRC_XPCOM_TEXTVALUE_H

#include <kivo/database/fields/Field>

#include <string>
#include <string_view>

namespace kivo
{
namespace xpcom
{

/// Reads the text into the field with its read().
void readFieldText(kivo::database::Field* field, std::string_view text);
/// The field's write() appended to out (cleared first).
void writeFieldText(kivo::database::Field* field, std::string& out);

/// False when the field's text form would take no value from the text.
/// Only the single-value numeric forms can refuse a text as a whole; they
/// then report it and store nothing. The answer comes from reading the
/// text into spare fields of the same class, started from two different
/// values: a text that sets a value ends both at that value.
bool textSetsValue(kivo::database::Field* field, std::string_view text);

} // namespace xpcom
} // namespace kivo

#endif
