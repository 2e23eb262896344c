// SEAM: the texture cache's uploads are being built separately. Until they exist, this weak
// stand-in does what the render thread needs: an upload frees its pixels. The owner's definition
// replaces it at link time; this file then goes.
#include <cstdlib>

#include "runtime/nvn/seams.h"

#define ZV_SEAM __attribute__((weak))

ZV_SEAM void backend_upload_now(NvnTexture*, u32, void* pixels, i32, i32, i32, i32) { free(pixels); }
