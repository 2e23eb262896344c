/*
 * Supplies German rows at language id 5; other ids are null.
 */
#include "ui/i18n.h"

namespace {
const I18nRow k_de[] = {{"Quit", "Beenden"}, {nullptr, nullptr}};
}

const I18nRow* const k_tables[SETTINGS_LANGUAGES] = {nullptr, nullptr, nullptr, nullptr, nullptr, k_de};
