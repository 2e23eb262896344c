# The render-queue benchmark runs its items through a scripted executor of its own; its definition
# comes first on the link line and wins over the real one.
target_link_options(bench_rq PRIVATE -Wl,--allow-multiple-definition)
