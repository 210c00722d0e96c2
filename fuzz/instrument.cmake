# Included right after project() by fuzz/run.sh (CMAKE_PROJECT_qel_INCLUDE): every object of the
# fuzz build carries libFuzzer's coverage and the address and undefined-behaviour sanitizers; the
# programs themselves link -fsanitize=fuzzer (fuzz/CMakeLists.txt).
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
