# Builds the page into OUT_DIR: `npm ci` when the lock file is newer than the installed
# packages, then `npm run build` with the output folder redirected.
#
#   cmake -DUI_DIR=<ui> -DOUT_DIR=<folder> -DNPM=<npm> -DSTAMP=<file> -P build_page.cmake
#
# Several build folders share one ui/ folder, so the whole step runs under a file lock
# (kept outside the source tree).
cmake_minimum_required(VERSION 3.25)

foreach(var UI_DIR OUT_DIR NPM STAMP)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "build_page.cmake: ${var} is not set")
  endif()
endforeach()

string(SHA1 ui_id "${UI_DIR}")
set(lock_file "/tmp/tva-page-build-${ui_id}.lock")
file(LOCK "${lock_file}" GUARD PROCESS TIMEOUT 900 RESULT_VARIABLE lock_result)
if(NOT lock_result EQUAL 0)
  message(FATAL_ERROR "page build: could not take ${lock_file}: ${lock_result}")
endif()

set(installed "${UI_DIR}/node_modules/.package-lock.json")
if(NOT EXISTS "${installed}" OR "${UI_DIR}/package-lock.json" IS_NEWER_THAN "${installed}")
  message(STATUS "page: npm ci")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund
    WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "page: npm ci failed (${rc})")
  endif()
endif()

message(STATUS "page: npm run build")
execute_process(COMMAND "${NPM}" run build -- --outDir "${OUT_DIR}" --emptyOutDir
  WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "page: npm run build failed (${rc})")
endif()
file(TOUCH "${STAMP}")
