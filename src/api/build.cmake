# LodePNG (Debian liblodepng-dev) encodes bitmaps as PNG.
find_path(LODEPNG_INCLUDE_DIR lodepng.h REQUIRED)
find_library(LODEPNG_LIBRARY lodepng REQUIRED)
target_include_directories(orvanta_core PRIVATE ${LODEPNG_INCLUDE_DIR})
target_link_libraries(orvanta_core PUBLIC ${LODEPNG_LIBRARY})
