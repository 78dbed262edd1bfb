# One static library per subsystem. Folders hold units of several subsystems, so a folder
# adds each of its files to the subsystem that owns it:
#   tavon_sources(<target> file...)
# The library is made by the first folder that adds to it. Resource scripts (.rc) go to
# every program that links the library: the linker takes nothing from an archive that no
# symbol asks for, and resources are asked for by id at run time.
function(tavon_sources target)
    if(NOT TARGET ${target})
        add_library(${target} STATIC)
        target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
        target_compile_options(${target} PRIVATE ${TAVON_WARNINGS})
    endif()
    set(code "")
    foreach(file IN LISTS ARGN)
        if(file MATCHES "\\.rc$")
            get_filename_component(file "${file}" ABSOLUTE)
            set_property(TARGET ${target} APPEND PROPERTY INTERFACE_SOURCES "$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:${file}>")
        else()
            list(APPEND code "${file}")
        endif()
    endforeach()
    if(code)
        target_sources(${target} PRIVATE ${code})
    endif()
endfunction()

# Links between subsystems, made once every folder has added its files.
# TavonFramework: the window layer.   TavonCommon: common foundation.
# TavonRegistry: registry.            TavonRecords: content and account records.
# TavonNetwork: network and authentication.   TavonCache: content cache.
# TavonClient: the client application.
function(tavon_link_subsystems)
    set(chain TavonFramework TavonCommon TavonRegistry TavonRecords TavonNetwork TavonCache TavonClient)
    set(below "")
    foreach(lib IN LISTS chain)
        if(TARGET ${lib})
            if(below)
                target_link_libraries(${lib} PUBLIC ${below})
            endif()
            list(PREPEND below ${lib})
        endif()
    endforeach()
    if(TARGET TavonCommon)
        target_link_libraries(TavonCommon PUBLIC cryptopp ZLIB::ZLIB
            ws2_32 user32 gdi32 advapi32 shell32 shlwapi comctl32 comdlg32 ole32 version)
    endif()
    set(TAVON_SUBSYSTEM_LIBS ${below} PARENT_SCOPE)
endfunction()
