# The embedded page table: page_embed (a build-time tool linking the Brotli encoder)
# compresses the page files of src/ into a generated source added to `target`.
# Also defines PAGE_SOURCE_DIR (the folder of the page files) for the tests.
set(PAGE_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}/../../src)
cmake_path(NORMAL_PATH PAGE_SOURCE_DIR)

function(era_page_table target)
    add_executable(page_embed ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/page_embed.cpp)
    target_link_libraries(page_embed PRIVATE PkgConfig::BROTLI)

    set(out ${CMAKE_BINARY_DIR}/generated/page_table_data.cpp)
    set(args)
    set(deps)
    foreach(page IN ITEMS app.js index.html styles.css)
        list(APPEND args /${page}=${PAGE_SOURCE_DIR}/${page})
        list(APPEND deps ${PAGE_SOURCE_DIR}/${page})
    endforeach()
    add_custom_command(
        OUTPUT ${out}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
        COMMAND page_embed ${out} ${args}
        DEPENDS page_embed ${deps}
        COMMENT "Embedding the page files"
        VERBATIM)
    target_sources(${target} PRIVATE ${out})
endfunction()
