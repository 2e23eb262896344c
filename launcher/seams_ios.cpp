// SEAM: the iOS export page (its System page rows and the folder reveal) is built elsewhere; these
// stand-ins draw no rows and only log a reveal.
#include "launcher/system_page.h"
#include "plat/log.h"

void ios_export_prelaunch(bool) {}

void reveal_folder(const char* path) { rt_log("[launcher] show folder %s\n", path ? path : ""); }
