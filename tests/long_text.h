// Strings around the notice code's 1024-byte text buffer, shared by
// capacity_test and its resource script, long_text.rc.
#ifndef LONG_TEXT_H
#define LONG_TEXT_H

#define IDS_TEXT_1023           2001
#define IDS_TEXT_1024           2002
#define IDS_TEXT_1100           2003

// 100 characters that begin with their two-digit number n, so a cut shows where it fell.
#define TEXT_RUN(n) "Run " #n ": The quick brown fox jumps over the lazy dog. THE LAZY DOG SLEEPS ON. 0123456789 abcdefghijk."

#define TEXT_1000 TEXT_RUN(01) TEXT_RUN(02) TEXT_RUN(03) TEXT_RUN(04) TEXT_RUN(05) \
                  TEXT_RUN(06) TEXT_RUN(07) TEXT_RUN(08) TEXT_RUN(09) TEXT_RUN(10)
#define TEXT_1023 TEXT_1000 "And 23 characters more."
#define TEXT_1024 TEXT_1023 "!"
#define TEXT_1100 TEXT_1000 TEXT_RUN(11)

#endif
