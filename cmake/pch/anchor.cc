// The precompiled headers' own translation unit; see cmake/Pch.cmake.
