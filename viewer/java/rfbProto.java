import java.io.BufferedInputStream;
import java.io.BufferedOutputStream;
import java.io.DataInputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.net.Socket;
import java.nio.charset.StandardCharsets;

// The RFB 3.3 connection: handshake, the client's messages and the primitive
// reads the decoders use. Pixels are asked for as 32-bit little-endian
// 0x00RRGGBB so they go straight into the picture.
public class rfbProto {
    public static final int ENCODING_RAW = 0;
    public static final int ENCODING_COPYRECT = 1;
    public static final int ENCODING_RRE = 2;
    public static final int ENCODING_CORRE = 4;
    public static final int ENCODING_HEXTILE = 5;
    // A pseudo-encoding: the desktop has a new size, no pixels with it.
    public static final int ENCODING_DESKTOP_SIZE = -223;
    // The pointer's shape with a bit mask: the viewer shows it as its own cursor.
    public static final int ENCODING_CURSOR = -239;

    public static final int MESSAGE_UPDATE = 0;
    public static final int MESSAGE_COLOURMAP = 1;
    public static final int MESSAGE_BELL = 2;
    public static final int MESSAGE_CUTTEXT = 3;

    public static final int AUTH_FAILED = 0;
    public static final int AUTH_NONE = 1;
    public static final int AUTH_DES_CHALLENGE = 2;

    private final Socket socket;
    private final DataInputStream in;
    private final OutputStream out;
    public int width;
    public int height;
    public String desktopName = "";

    public rfbProto(String host, int port) throws IOException {
        socket = new Socket(host, port);
        socket.setTcpNoDelay(true);
        in = new DataInputStream(new BufferedInputStream(socket.getInputStream(), 65536));
        out = new BufferedOutputStream(socket.getOutputStream(), 8192);
    }

    public void close() {
        try {
            socket.close();
        } catch (IOException ignored) {
            // Closing a broken connection has nothing left to report.
        }
    }

    // Exchanges versions; returns the security type the server chose.
    public int handshake() throws IOException {
        byte[] version = new byte[12];
        in.readFully(version);
        String text = new String(version, StandardCharsets.ISO_8859_1);
        if (!text.startsWith("RFB ")) throw new IOException("not an RFB server");
        send("RFB 003.003\n".getBytes(StandardCharsets.ISO_8859_1));
        int scheme = in.readInt();
        if (scheme == AUTH_FAILED) throw new IOException("connection refused: " + readString());
        if (scheme != AUTH_NONE && scheme != AUTH_DES_CHALLENGE) throw new IOException("unknown security type " + scheme);
        return scheme;
    }

    // Answers the DES challenge; throws with the reason when refused.
    public void authenticate(String password) throws IOException {
        byte[] challenge = new byte[16];
        in.readFully(challenge);
        send(DesCipher.rfbResponse(challenge, password));
        int result = in.readInt();
        if (result == 1) throw new IOException("authentication failed");
        if (result == 2) throw new IOException("too many authentication failures");
        if (result != 0) throw new IOException("unknown authentication result " + result);
    }

    public void initialise(boolean shared) throws IOException {
        send(new byte[] {(byte) (shared ? 1 : 0)});
        width = in.readUnsignedShort();
        height = in.readUnsignedShort();
        in.skipBytes(16);  // the server's pixel format; we set our own
        desktopName = readString();
    }

    public void writePixelFormat() throws IOException {
        byte[] message = new byte[20];
        message[0] = 0;
        message[4] = 32;  // bits per pixel
        message[5] = 24;  // depth
        message[6] = 0;  // little-endian
        message[7] = 1;  // true colour
        putShort(message, 8, 255);
        putShort(message, 10, 255);
        putShort(message, 12, 255);
        message[14] = 16;
        message[15] = 8;
        message[16] = 0;
        send(message);
    }

    public void writeEncodings(int[] encodings) throws IOException {
        byte[] message = new byte[4 + 4 * encodings.length];
        message[0] = 2;
        putShort(message, 2, encodings.length);
        for (int i = 0; i < encodings.length; ++i) putInt(message, 4 + 4 * i, encodings[i]);
        send(message);
    }

    public void writeUpdateRequest(int x, int y, int w, int h, boolean incremental) throws IOException {
        byte[] message = new byte[10];
        message[0] = 3;
        message[1] = (byte) (incremental ? 1 : 0);
        putShort(message, 2, x);
        putShort(message, 4, y);
        putShort(message, 6, w);
        putShort(message, 8, h);
        send(message);
    }

    public void writeKey(int keysym, boolean down) throws IOException {
        byte[] message = new byte[8];
        message[0] = 4;
        message[1] = (byte) (down ? 1 : 0);
        putInt(message, 4, keysym);
        send(message);
    }

    public void writePointer(int buttons, int x, int y) throws IOException {
        byte[] message = new byte[6];
        message[0] = 5;
        message[1] = (byte) buttons;
        putShort(message, 2, Math.max(0, Math.min(x, width - 1)));
        putShort(message, 4, Math.max(0, Math.min(y, height - 1)));
        send(message);
    }

    // Clipboard text travels as Latin-1; other characters become '?'.
    public void writeCutText(String text) throws IOException {
        byte[] bytes = text.getBytes(StandardCharsets.ISO_8859_1);
        byte[] message = new byte[8 + bytes.length];
        message[0] = 6;
        putInt(message, 4, bytes.length);
        System.arraycopy(bytes, 0, message, 8, bytes.length);
        send(message);
    }

    public int readU8() throws IOException {
        return in.readUnsignedByte();
    }

    public int readU16() throws IOException {
        return in.readUnsignedShort();
    }

    public int readU32() throws IOException {
        return in.readInt();
    }

    public void readFully(byte[] buffer, int offset, int length) throws IOException {
        in.readFully(buffer, offset, length);
    }

    public void skip(int count) throws IOException {
        in.skipBytes(count);
    }

    // One little-endian 32-bit pixel.
    public int readPixel() throws IOException {
        int b0 = in.readUnsignedByte(), b1 = in.readUnsignedByte(), b2 = in.readUnsignedByte();
        in.readUnsignedByte();
        return (b2 << 16) | (b1 << 8) | b0;
    }

    public String readString() throws IOException {
        int length = in.readInt();
        if (length < 0 || length > (1 << 24)) throw new IOException("text of " + length + " bytes");
        byte[] bytes = new byte[length];
        in.readFully(bytes);
        return new String(bytes, StandardCharsets.ISO_8859_1);
    }

    // Several threads send (input, requests); one message goes out whole.
    private synchronized void send(byte[] message) throws IOException {
        out.write(message);
        out.flush();
    }

    private static void putShort(byte[] message, int offset, int value) {
        message[offset] = (byte) (value >> 8);
        message[offset + 1] = (byte) value;
    }

    private static void putInt(byte[] message, int offset, int value) {
        putShort(message, offset, value >>> 16);
        putShort(message, offset + 2, value & 0xFFFF);
    }
}
