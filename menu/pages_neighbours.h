// What the pages call in the menu's frame and style, and in the video recorder.
#pragma once
#include <imgui.h>

#include "menu/menu.h"
#include "menu/menu_internal.h"
#include "menu/menu_neighbours.h"
#include "menu/menu_style.h"
