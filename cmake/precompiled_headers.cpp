// The translation unit of the targets that precompile the shared headers
// (precompiled_headers.cmake); it holds nothing of its own.
