#include "platform/encoding/encoding.h"
