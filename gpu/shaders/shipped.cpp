// The built-in list of the game's pipeline keys, one ShaderRec line each, gathered in play.
//
// Its content is data of the hosted game: this tree has no game files, so the list is empty until
// a list gathered from the supported game version is placed here. YQVUZURA_SHADER_LIST and the
// seen list work without it.
extern const char k_shipped_list[];
const char k_shipped_list[] = "";
