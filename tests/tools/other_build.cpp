// Linked into a second build of the control tool: the same sources and
// identifier, other bytes, so another code-directory hash.
extern "C" {
__attribute__((used)) const char otherBuildStamp[] = "another build of the control tool";
}
