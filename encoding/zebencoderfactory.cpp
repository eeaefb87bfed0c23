// The encoders this build offers besides Raw, by RFB encoding number.
//
// This file belongs to the encoder set: adding an encoding means adding its
// case here (and nothing in the encoder manager). An encoder whose set-up can
// fail (ZRLE's compression stream) returns nullptr with the reason in error.
#include "encoding/zebencoder.h"

zebEncoder* zebMakeEncoder(int32_t encoding, std::string& error) {
    (void)error;
    switch (encoding) {
    default:
        return nullptr;
    }
}
