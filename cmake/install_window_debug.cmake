# Installs the window module's debug file where debuggers look a file up by its build id,
# under <prefix>/lib/debug, as the build's folder debug/ holds it (window_blob.cmake).
# Run by the install step with DEBUG_FILE set.
get_filename_component(folder ${DEBUG_FILE} DIRECTORY)
file(GLOB found RELATIVE ${folder}/debug ${folder}/debug/.build-id/*/*.debug)
list(LENGTH found count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "no single debug file under ${folder}/debug: ${found}")
endif()
get_filename_component(subfolder ${found} DIRECTORY)
get_filename_component(name ${found} NAME)
file(INSTALL ${DEBUG_FILE} DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/debug/${subfolder} RENAME ${name}
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
