# Start to first paint of the toolkit's sample window against a plain GTK window (by hand).
add_executable(bench_ui_first_paint ${CMAKE_CURRENT_LIST_DIR}/UiFirstPaint.cpp)
target_link_libraries(bench_ui_first_paint PRIVATE platform_ui_gtk platform_ui platform_os
  PkgConfig::NV_UI_GTK)
target_include_directories(bench_ui_first_paint PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_definitions(bench_ui_first_paint PRIVATE
  NORVANE_UI_SAMPLE_SKIN="${CMAKE_SOURCE_DIR}/tests/platform/ui/sample_skin")
