// The encoders this build offers besides Raw, by RFB encoding number.
//
// This file belongs to the encoder set: adding an encoding means adding its
// case here (and nothing in the encoder manager). An encoder whose set-up can
// fail (ZRLE's compression stream) returns nullptr with the reason in error.
#include "encoding/zebencodecorre.h"
#include "encoding/zebencodehext.h"
#include "encoding/zebencoder.h"
#include "encoding/zebencoderre.h"
#include "encoding/zebencodetight.h"
#include "encoding/zebencodezrle.h"

zebEncoder* zebMakeEncoder(int32_t encoding, std::string& error)
{
    switch (encoding) {
    case rfbEncodingRRE:
        return new zebEncodeRRE;
    case rfbEncodingCoRRE:
        return new zebEncodeCoRRE;
    case rfbEncodingHextile:
        return new zebEncodeHexT;
    case rfbEncodingTight:
        return new zebEncodeTight;
    case rfbEncodingZRLE:
        try {
            return new zebEncodeZRLE;
        } catch (rdr::Exception& exception) {
            error = exception.str();
            return nullptr;
        }
    default:
        return nullptr;
    }
}
