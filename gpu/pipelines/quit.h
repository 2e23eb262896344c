// The ordered stop of the shader machinery's threads at quit: the build workers, the
// pipeline-cache saver and the seen-list writer are stopped and joined, so no build or file write
// is cut off in the middle by the process's end.
#pragma once

// Everything below, in order; backend_quit calls it before the last pipeline-cache save.
void pipes_quit();
// Finished jobs stay done; queued ones are dropped; later run_job calls do nothing.
void pipe_workers_quit();
// Starts the saver thread (the device set-up calls it once).
void pipeline_cache_saver_start();
void pipeline_cache_saver_quit();
// Writes what is queued and joins the writer.
void shader_seen_quit();
