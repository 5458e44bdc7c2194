// Compiled only to make the precompiled header (cmake/BuildSpeed.cmake).
