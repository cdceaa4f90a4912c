/*
 * Registers the field classes with the type system and gives the integer and string fields their
 * in-place operators. Each arithmetic operator holds its own field's monitor while it reads the
 * value, computes and hands the result to setValue. Signed results go through bits and wrap so
 * that they overflow modulo 2^32 as the unsigned ones do. Division by zero is logged and leaves
 * the field as it was.
 */
#include <kivo/database/fields/MField>
#include <kivo/database/fields/SField>
#include <kivo/database/core/Type>
#include <kivo/database/fields/FieldClassList>

#include <cstring>
#include <limits>

namespace kivo
{
namespace database
{

// Every field class registers here, under SField or MField, from the one list.
#define KIVO_REGISTER_FIELD_CLASS(Class, Base) KIVO_REGISTER_TYPE(Class, Base)
KIVO_FOR_EACH_FIELD_CLASS(KIVO_REGISTER_FIELD_CLASS)
#undef KIVO_REGISTER_FIELD_CLASS

// ------------------------------------------------- integer field arithmetic

namespace
{

// Signed arithmetic wraps around like the 32-bit registers it models,
// computed in unsigned arithmetic so that overflow is defined.
int wrap(unsigned int value)
{
    // Copying the bytes keeps the bit pattern, so 2147483648u becomes -2147483648 without relying
    // on an out-of-range conversion.
    int result;
    std::memcpy(&result, &value, sizeof result);
    return result;
}

unsigned int bits(int value)
{
    unsigned int result;
    std::memcpy(&result, &value, sizeof result);
    return result;
}

// The divisor must not be zero: callers test for that first. Other quotients truncate toward zero,
// so -7 / 2 gives -3.
int divideSigned(int dividend, int divisor)
{
    // The one quotient that does not fit wraps to itself.
    if (dividend == std::numeric_limits<int>::min() && divisor == -1)
        return dividend;
    return dividend / divisor;
}

void reportZeroDivisor(const char* className)
{
    kivoLog::log(ERROR) << "kivo::database::" << className << "::operator/= : Division by zero; the value is kept."
                        << endl;
}

} // namespace

SFInt& SFInt::operator++()
{
    // The guard spans both the read and the write, so an increment made under the same monitor
    // cannot slip in between and be lost.
    KIVOScopedLock guard(this);
    // At 2147483647 the sum is 2147483648u, which wraps to -2147483648.
    setValue(wrap(bits(getValue()) + 1u));
    return *this;
}

SFInt& SFInt::operator--()
{
    KIVOScopedLock guard(this);
    setValue(wrap(bits(getValue()) - 1u));
    return *this;
}

SFInt& SFInt::operator+=(SFInt& other)
{
    KIVOScopedLock guard(this);
    int theirs = other.getValue();
    setValue(wrap(bits(theirs) + bits(getValue())));
    return *this;
}

SFInt& SFInt::operator-=(SFInt& other)
{
    KIVOScopedLock guard(this);
    int theirs = other.getValue();
    setValue(wrap(bits(getValue()) - bits(theirs)));
    return *this;
}

SFInt& SFInt::operator*=(SFInt& other)
{
    KIVOScopedLock guard(this);
    int theirs = other.getValue();
    // The low 32 bits of a product are the same for signed and unsigned operands: -3 * 5 is
    // computed as 4294967293 * 5, which reduces to 4294967281 and reads back as -15.
    setValue(wrap(bits(theirs) * bits(getValue())));
    return *this;
}

SFInt& SFInt::operator/=(SFInt& other)
{
    KIVOScopedLock guard(this);
    int theirs = other.getValue();
    int mine = getValue();
    // Returning before setValue means a refused division does not count as a write; the caller
    // sees only the log entry.
    if (theirs == 0)
    {
        reportZeroDivisor("SFInt");
        return *this;
    }
    setValue(divideSigned(mine, theirs));
    return *this;
}

SFUInt& SFUInt::operator++()
{
    KIVOScopedLock guard(this);
    setValue(getValue() + 1u);
    return *this;
}

SFUInt& SFUInt::operator--()
{
    KIVOScopedLock guard(this);
    // Unsigned arithmetic wraps by definition: 0 becomes 4294967295.
    setValue(getValue() - 1u);
    return *this;
}

SFUInt& SFUInt::operator+=(SFUInt& other)
{
    KIVOScopedLock guard(this);
    unsigned int theirs = other.getValue();
    setValue(theirs + getValue());
    return *this;
}

SFUInt& SFUInt::operator-=(SFUInt& other)
{
    KIVOScopedLock guard(this);
    unsigned int theirs = other.getValue();
    setValue(getValue() - theirs);
    return *this;
}

SFUInt& SFUInt::operator*=(SFUInt& other)
{
    KIVOScopedLock guard(this);
    unsigned int theirs = other.getValue();
    setValue(theirs * getValue());
    return *this;
}

SFUInt& SFUInt::operator/=(SFUInt& other)
{
    KIVOScopedLock guard(this);
    unsigned int theirs = other.getValue();
    unsigned int mine = getValue();
    if (theirs == 0)
    {
        reportZeroDivisor("SFUInt");
        return *this;
    }
    setValue(mine / theirs);
    return *this;
}

// ------------------------------------------------------ string comparison

int SFString::operator==(const char* text)
{
    KIVOScopedLock guard(this);
    // The null test must come first, since a std::string cannot be compared with a null pointer.
    // Null therefore equals no value, not even an empty one.
    return text && getValue() == text ? 1 : 0;
}

int SFString::operator==(const std::string& text)
{
    KIVOScopedLock guard(this);
    return getValue() == text ? 1 : 0;
}

} // namespace database
} // namespace kivo
