add_library(quarvel_warnings INTERFACE)
target_compile_options(quarvel_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor)
