// Carries the precompiled header every test program reuses (gtest and the
// standard headers nearly all tests include), so it is parsed once per build.
