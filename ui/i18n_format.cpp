#include "ui/i18n_format.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// The arguments a format takes, by number: one letter per argument for the kind of value read
// (its length modifier and a class of conversion), so "%d" and "%i" agree and "%d" and "%ld" do not.
struct Conversions {
    std::vector<std::string> args;
    int malformed = 0;
    bool valid = true;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The class of a conversion letter: the type the printf functions read for it.
char conversion_class(char c) {
    switch (c) {
        case 'd': case 'i': return 'd';
        case 'o': case 'u': case 'x': case 'X': return 'u';
        case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A': return 'f';
        case 'c': case 's': case 'p': case 'n': return c;
        default: return 0;
    }
}

// Reads a run of digits; -1 when there is none.
int read_number(const char*& p) {
    if (!is_digit(*p)) return -1;
    int n = 0;
    while (is_digit(*p)) {
        if (n < 1000) n = n * 10 + (*p - '0');
        p++;
    }
    return n;
}

void place(Conversions& c, int number, const std::string& kind) {
    if (number < 1 || number > 99) {
        c.valid = false;
        return;
    }
    if ((int)c.args.size() < number) c.args.resize(number);
    if (!c.args[number - 1].empty()) c.valid = false;  // one argument read twice
    c.args[number - 1] = kind;
}

// One conversion after its "%"; p is left behind it. Returns the kind, empty when malformed.
// A '*' width or precision takes an int argument of its own, ahead of the value.
std::string read_conversion(const char*& p, int* position, int* stars) {
    const char* q = p;
    int n = read_number(q);
    *position = 0;
    if (n >= 0 && *q == '$') {
        *position = n;
        p = q + 1;
    }
    while (*p && strchr("-+ #0'", *p)) p++;
    if (*p == '*') { ++*stars; p++; } else read_number(p);
    if (*p == '.') {
        p++;
        if (*p == '*') { ++*stars; p++; } else read_number(p);
    }
    std::string kind;
    while (*p && strchr("hlLqjzt", *p)) kind += *p++;
    char cls = conversion_class(*p);
    if (!cls) return {};
    p++;
    return kind + cls;
}

Conversions conversions_of(const char* text) {
    Conversions c;
    int numbered = 0, unnumbered = 0;
    for (const char* p = text; *p;) {
        if (*p++ != '%') continue;
        if (*p == '%') {
            p++;
            continue;
        }
        int position = 0, stars = 0;
        std::string kind = read_conversion(p, &position, &stars);
        if (kind.empty()) {
            c.malformed++;
            if (*p) p++;
            continue;
        }
        if (position) {
            numbered++;
            if (stars) c.valid = false;  // numbered '*' widths are not worth the rules they need
            place(c, position, kind);
            continue;
        }
        unnumbered++;
        for (int i = 0; i < stars; i++) c.args.push_back("d");
        c.args.push_back(kind);
    }
    if (numbered && unnumbered) c.valid = false;
    for (const std::string& a : c.args)
        if (a.empty()) c.valid = false;  // a numbered argument left out
    return c;
}

}  // namespace

bool i18n_same_conversions(const char* key, const char* translation) {
    // Most rows have no conversion at all: no need to take them apart.
    if (!strchr(key, '%') && !strchr(translation, '%')) return true;
    Conversions k = conversions_of(key), t = conversions_of(translation);
    return k.valid && t.valid && k.args == t.args && k.malformed == t.malformed;
}
