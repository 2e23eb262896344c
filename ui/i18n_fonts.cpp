#include "ui/i18n_internal.h"

void i18n_ranges_forget() {}
