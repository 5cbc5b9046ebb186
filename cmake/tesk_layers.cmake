# tesk_check_layers(TARGET...): the module libraries, lowest first (the order of
# scripts/check-layers.sh). Stops the configuration when one of them links a module at or above
# its own place, so a cycle between modules cannot be built.
function(tesk_check_layers)
  set(below "")
  foreach(target IN LISTS ARGN)
    get_target_property(links ${target} LINK_LIBRARIES)
    if(links)
      foreach(link IN LISTS links)
        if(link IN_LIST ARGN AND NOT link IN_LIST below)
          message(FATAL_ERROR "${target} links ${link}, a module at or above its own place "
                              "(the order is in the top-level CMakeLists.txt and scripts/check-layers.sh)")
        endif()
      endforeach()
    endif()
    list(APPEND below ${target})
  endforeach()
endfunction()
