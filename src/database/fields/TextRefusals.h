// The count of field values refused from text on the calling thread.
#ifndef KIVO_SRC_DATABASE_FIELDS_TEXTREFUSALS_H
#define KIVO_SRC_DATABASE_FIELDS_TEXTREFUSALS_H

namespace kivo
{
namespace database
{
namespace detail
{

/// Goes up by one each time a field's text form reports a text it cannot
/// take. The field knows nothing of where its text came from: a reader
/// that does (the scene loader) compares the count before and after a
/// read and says so itself.
extern __thread unsigned tTextRefusals __attribute__((tls_model("initial-exec")));

} // namespace detail
} // namespace database
} // namespace kivo

#endif
