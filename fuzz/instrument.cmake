# Included right after project() by fuzz/run.sh (CMAKE_PROJECT_qel_INCLUDE), once the compiler
# checks are done: every target of the fuzz build gets the sanitizers and the coverage libFuzzer
# reads from g++, and every program the hooks' definitions.
add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer -fsanitize-coverage=trace-pc,trace-cmp)
add_link_options(-fsanitize=address,undefined)
link_libraries("${QEL_FUZZ_HOOKS}")
