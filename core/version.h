// The program's version.
#pragma once

// The program's version text; the shader cache tag and the iOS kit check compare against it.
const char* yqrecomp_version();
