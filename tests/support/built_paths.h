#pragma once

// Where this build keeps the programs and files that tests start or read.
// Each test executable defines the ones it uses, in a source its build
// writes (see cmake/compile_batches.cmake), so that no other test source
// carries the path of the build folder.
extern const char* const KESTRUM_BIN;              // the kestrum program
extern const char* const QUILLFEN_BINARY;          // the quillfen program
extern const char* const ENGINE_CHILD;             // the engine tests' second process
extern const char* const SHUTDOWN_CHILD;           // the window's shut-down test program
extern const char* const SLEEPING_AGENT;           // a text agent that sleeps
extern const char* const MOCK_UDISKS;              // the stand-in UDisks2 service
extern const char* const OFFSCREEN_SCREEN_CONFIG;  // the offscreen screens' layout
extern const char* const OWN_HOME_TEST;            // the own-home check script
