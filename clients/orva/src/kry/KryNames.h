// Checks on identifiers before they reach a helper command, whose
// parameters are separated by ",", "|" and ")".
#ifndef ORVA_KRY_KRY_NAMES_H
#define ORVA_KRY_KRY_NAMES_H

#include <initializer_list>
#include <string>

// 8-4-4-4-12 hexadecimal digits.
bool IsUuid(const std::string &s);
bool AreUuids(std::initializer_list<std::string> list);
// A switch name that cannot end or split a helper parameter: no ",", "|",
// ")" and no "uuid=".
bool IsSafeOpaqueName(const std::string &s);

#endif
