// The encoders this build offers besides Raw, made by encoding number.
#include "encoding/zebencodecorre.h"
#include "encoding/zebencodehext.h"
#include "encoding/zebencoderre.h"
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
