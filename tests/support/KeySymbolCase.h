#ifndef KIVO_TESTS_KEYSYMBOLCASE_H
#define KIVO_TESTS_KEYSYMBOLCASE_H

#include "NamedCase.h"

#include <osgGA/GUIEventAdapter>

/// A row of a key symbol table: an osgGA key symbol and the Windows
/// virtual-key code it stands for.
struct KeySymbolCase
{
    const char* name;
    int symbol;
    int virtualKey;
};
KIVO_NAMED_CASE(KeySymbolCase)

#endif
