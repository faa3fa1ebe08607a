// Beast is built in separate-compilation mode (BOOST_BEAST_SEPARATE_COMPILATION, set on the net target, whose
// users are the only files that include Beast): its non-template parts (the HTTP parser and field table, the
// WebSocket frame and deflate code, SHA-1 and the rest) are compiled here once instead of in every file that
// includes it, where each sanitizer build compiled them again for the client, the test doubles and the bench.
#include <boost/beast/src.hpp>
