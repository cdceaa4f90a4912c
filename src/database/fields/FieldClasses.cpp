#include <kivo/database/fields/MField>
#include <kivo/database/fields/SField>
#include <kivo/database/core/Type>

#include "FieldRegistration.h"

#include <cstring>
#include <limits>

namespace kivo
{
namespace database
{

// Registration of the plain field classes; the reference fields register
// beside their naming code.
KIVO_FIELD_REGISTRATION(SFBool, SField)
KIVO_FIELD_REGISTRATION(SFFloat, SField)
KIVO_FIELD_REGISTRATION(SFDouble, SField)
KIVO_FIELD_REGISTRATION(SFInt, SField)
KIVO_FIELD_REGISTRATION(SFUInt, SField)
KIVO_FIELD_REGISTRATION(SFMatrix, SField)
KIVO_FIELD_REGISTRATION(SFQuat, SField)
KIVO_FIELD_REGISTRATION(SFString, SField)
KIVO_FIELD_REGISTRATION(SFVec2, SField)
KIVO_FIELD_REGISTRATION(SFVec3, SField)
KIVO_FIELD_REGISTRATION(SFTrigger, SField)
KIVO_FIELD_REGISTRATION(SFTime, SField)
KIVO_FIELD_REGISTRATION(MFBool, MField)
KIVO_FIELD_REGISTRATION(MFFloat, MField)
KIVO_FIELD_REGISTRATION(MFInt, MField)
KIVO_FIELD_REGISTRATION(MFMatrix, MField)
KIVO_FIELD_REGISTRATION(MFQuat, MField)
KIVO_FIELD_REGISTRATION(MFString, MField)
KIVO_FIELD_REGISTRATION(MFVec2, MField)
KIVO_FIELD_REGISTRATION(MFVec3, MField)
KIVO_FIELD_REGISTRATION(MFTime, MField)

// ------------------------------------------------- integer field arithmetic

namespace
{

// Signed arithmetic wraps around like the 32-bit registers it models,
// computed in unsigned arithmetic so that overflow is defined.
int wrap(unsigned int value)
{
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
    KIVOScopedLock guard(this);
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
    setValue(wrap(bits(theirs) * bits(getValue())));
    return *this;
}

SFInt& SFInt::operator/=(SFInt& other)
{
    KIVOScopedLock guard(this);
    int theirs = other.getValue();
    int mine = getValue();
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
    return text && getValue() == text ? 1 : 0;
}

int SFString::operator==(const std::string& text)
{
    KIVOScopedLock guard(this);
    return getValue() == text ? 1 : 0;
}

} // namespace database
} // namespace kivo
