// Boost.JSON's compiled part, for builds that take it from the headers alone.
#include <boost/json/src.hpp>
