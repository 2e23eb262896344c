// The printf conversions of a text, compared between a key and its translation.
#pragma once

// True when a translation can be handed to the printf functions in place of its key: both take
// the same arguments (kind and count, by argument number, so "%2$s %1$s" may stand for "%s %s"),
// neither mixes numbered and unnumbered conversions, and both hold as many malformed "%" sequences.
bool i18n_same_conversions(const char* key, const char* translation);
