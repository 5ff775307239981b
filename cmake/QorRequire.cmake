# SPDX-License-Identifier: MIT
# Stops the configure step when a part of the build lacks what it needs,
# naming the Debian package that brings it and the option that turns the
# part off: qor_require(FOUND_VARIABLE "The tests need libjpeg" libjpeg-dev
# BUILD_TESTING).
function(qor_require found what package option)
    if(NOT ${found})
        message(FATAL_ERROR "${what} (Debian: ${package}); "
            "install it, or configure with -D${option}=OFF")
    endif()
endfunction()
