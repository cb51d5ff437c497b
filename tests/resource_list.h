// Lists and reads a module's resources through the platform's own functions.
#ifndef RESOURCE_LIST_H
#define RESOURCE_LIST_H

#include <windows.h>
#include <set>
#include <string>
#include <tuple>
#include <vector>

// A resource's type, name and language; an integer type or name reads "#n".
using ResourceEntry = std::tuple<std::string, std::string, WORD>;

inline std::string ResourceIdText(LPCSTR id)
{
    return IS_INTRESOURCE(id) ? "#" + std::to_string(LOWORD(reinterpret_cast<ULONG_PTR>(id)))
                              : std::string(id);
}

// The identifier that ResourceIdText names, valid while text lives.
inline LPCSTR ResourceId(const std::string &text)
{
    return text[0] == '#' ? MAKEINTRESOURCEA(std::stoi(text.substr(1))) : text.c_str();
}

// The bytes of one resource, or none if it is missing.
inline std::vector<BYTE> ResourceBytes(HMODULE module, LPCSTR type, LPCSTR name, WORD language)
{
    HRSRC found = FindResourceExA(module, type, name, language);
    if (found == nullptr)
        return {};
    const BYTE *data = static_cast<const BYTE *>(LockResource(LoadResource(module, found)));
    return std::vector<BYTE>(data, data + SizeofResource(module, found));
}

inline std::set<ResourceEntry> ListResources(HMODULE module)
{
    struct Add {
        static BOOL CALLBACK Language(HMODULE, LPCSTR type, LPCSTR name, WORD language,
                                      LONG_PTR found)
        {
            reinterpret_cast<std::set<ResourceEntry> *>(found)->emplace(
                ResourceIdText(type), ResourceIdText(name), language);
            return TRUE;
        }
        static BOOL CALLBACK Name(HMODULE module, LPCSTR type, LPSTR name, LONG_PTR found)
        {
            return EnumResourceLanguagesA(module, type, name, Language, found);
        }
        static BOOL CALLBACK Type(HMODULE module, LPSTR type, LONG_PTR found)
        {
            return EnumResourceNamesA(module, type, Name, found);
        }
    };
    std::set<ResourceEntry> found;
    EnumResourceTypesA(module, Add::Type, reinterpret_cast<LONG_PTR>(&found));
    return found;
}

#endif
