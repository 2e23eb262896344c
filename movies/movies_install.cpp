// What the floors below reach the movie player and the recorder through.
#include "media/recorder_link.h"
#include "movies/movies.h"
#include "movies/recorder.h"

namespace {

void start() { recorder_start(); }

const RecorderLink k_recorder = {start, recorder_stop, recorder_wants_frame, recorder_video_frame, recorder_audio};

}  // namespace

void movies_install() { recorder_link_set(&k_recorder); }
