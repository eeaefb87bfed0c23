import java.awt.Canvas;
import java.awt.Cursor;
import java.awt.Dimension;
import java.awt.EventQueue;
import java.awt.Graphics;
import java.awt.Image;
import java.awt.Point;
import java.awt.event.FocusEvent;
import java.awt.event.FocusListener;
import java.awt.event.InputEvent;
import java.awt.event.KeyEvent;
import java.awt.event.KeyListener;
import java.awt.event.MouseEvent;
import java.awt.event.MouseListener;
import java.awt.event.MouseMotionListener;
import java.awt.event.MouseWheelEvent;
import java.awt.event.MouseWheelListener;
import java.awt.image.MemoryImageSource;
import java.io.IOException;
import java.util.HashMap;
import java.util.Map;

// The remote screen: decodes framebuffer updates into its pixel array and
// turns local keyboard and pointer events into RFB events.
public class zebCanvas extends Canvas implements KeyListener, MouseListener, MouseMotionListener,
        MouseWheelListener, FocusListener {
    private static final long serialVersionUID = 1L;

    private final rfbProto rfb;
    private final zebviewer viewer;
    private final int width;
    private final int height;
    private final int[] pixels;
    private final animatedMemoryImageSource source;
    private final Image image;
    private int buttons;
    // The keysym sent for each key that is down, so its release matches
    // even when the modifiers changed in between.
    private final Map<Integer, Integer> keysDown = new HashMap<Integer, Integer>();

    public zebCanvas(zebviewer viewer, rfbProto rfb) {
        this.viewer = viewer;
        this.rfb = rfb;
        width = rfb.width;
        height = rfb.height;
        pixels = new int[width * height];
        source = new animatedMemoryImageSource(width, height, pixels);
        image = createImage(source);
        setFocusTraversalKeysEnabled(false);
        addKeyListener(this);
        addMouseListener(this);
        addMouseMotionListener(this);
        addMouseWheelListener(this);
        addFocusListener(this);
    }

    @Override
    public Dimension getPreferredSize() {
        return new Dimension(width, height);
    }

    @Override
    public void update(Graphics g) {
        paint(g);
    }

    @Override
    public void paint(Graphics g) {
        // The image may still be in production when the first update paints;
        // as its observer the canvas is repainted once the pixels are there.
        g.drawImage(image, 0, 0, this);
    }

    // ------------------------------------------------------------ decoding

    // Reads one FramebufferUpdate (the message type is already read); true
    // when it gave the desktop a new size, which rfb then holds: the picture
    // needs a canvas of that size.
    public boolean readUpdate() throws IOException {
        rfb.readU8();
        int count = rfb.readU16();
        int left = width, top = height, right = 0, bottom = 0;
        boolean resized = false;
        for (int i = 0; i < count; ++i) {
            int x = rfb.readU16(), y = rfb.readU16(), w = rfb.readU16(), h = rfb.readU16();
            int encoding = rfb.readU32();
            if (encoding == rfbProto.ENCODING_DESKTOP_SIZE) {
                rfb.width = w;
                rfb.height = h;
                resized = true;
                continue;
            }
            if (encoding == rfbProto.ENCODING_CURSOR) {
                readCursor(x, y, w, h);
                continue;
            }
            if (resized || x + w > width || y + h > height) throw new IOException("rectangle outside the screen");
            switch (encoding) {
                case rfbProto.ENCODING_RAW: readRaw(x, y, w, h); break;
                case rfbProto.ENCODING_COPYRECT: readCopyRect(x, y, w, h); break;
                case rfbProto.ENCODING_RRE: readRre(x, y, w, h, false); break;
                case rfbProto.ENCODING_CORRE: readRre(x, y, w, h, true); break;
                case rfbProto.ENCODING_HEXTILE: readHextile(x, y, w, h); break;
                default: throw new IOException("unknown encoding " + encoding);
            }
            left = Math.min(left, x);
            top = Math.min(top, y);
            right = Math.max(right, x + w);
            bottom = Math.max(bottom, y + h);
        }
        if (right > left && bottom > top) show(left, top, right - left, bottom - top);
        return resized;
    }

    // The image is fed on the event thread only. The image source and the
    // image lock each other in opposite orders when newPixels from this
    // thread meets the first drawImage there, and both threads then wait
    // for good: the viewer stays blank and asks for nothing more.
    private void show(final int x, final int y, final int w, final int h) {
        EventQueue.invokeLater(() -> {
            source.newPixels(x, y, w, h);
            repaint(x, y, w, h);
        });
    }

    // The pointer's shape: pixels as in Raw, then one mask bit per pixel
    // (rows padded to bytes), shown as this canvas's cursor with its hot
    // spot at (hotX, hotY). An empty shape hides the pointer.
    private void readCursor(int hotX, int hotY, int w, int h) throws IOException {
        if (w > 256 || h > 256) throw new IOException("pointer shape too large");
        byte[] colours = new byte[w * h * 4];
        byte[] mask = new byte[(w + 7) / 8 * h];
        rfb.readFully(colours, 0, colours.length);
        rfb.readFully(mask, 0, mask.length);
        final int shapeWidth = Math.max(w, 1), shapeHeight = Math.max(h, 1);
        final int[] argb = new int[shapeWidth * shapeHeight];
        for (int line = 0; line < h; ++line) {
            for (int column = 0; column < w; ++column) {
                int i = line * w + column;
                boolean shown = ((mask[line * ((w + 7) / 8) + column / 8] >> (7 - column % 8)) & 1) != 0;
                if (shown) {
                    argb[i] = 0xFF000000 | ((colours[i * 4 + 2] & 0xFF) << 16) | ((colours[i * 4 + 1] & 0xFF) << 8)
                            | (colours[i * 4] & 0xFF);
                }
            }
        }
        final Point hotSpot = new Point(Math.min(hotX, shapeWidth - 1), Math.min(hotY, shapeHeight - 1));
        EventQueue.invokeLater(() -> {
            Image picture = createImage(new MemoryImageSource(shapeWidth, shapeHeight, argb, 0, shapeWidth));
            try {
                setCursor(getToolkit().createCustomCursor(picture, hotSpot, "desktop pointer"));
            } catch (RuntimeException unsupported) {
                // A toolkit without custom cursors keeps its own pointer.
                setCursor(Cursor.getDefaultCursor());
            }
        });
    }

    private void readRaw(int x, int y, int w, int h) throws IOException {
        byte[] row = new byte[w * 4];
        for (int line = 0; line < h; ++line) {
            rfb.readFully(row, 0, row.length);
            int at = (y + line) * width + x;
            for (int i = 0; i < w; ++i) {
                pixels[at + i] = ((row[i * 4 + 2] & 0xFF) << 16) | ((row[i * 4 + 1] & 0xFF) << 8) | (row[i * 4] & 0xFF);
            }
        }
    }

    private void readCopyRect(int x, int y, int w, int h) throws IOException {
        int sourceX = rfb.readU16(), sourceY = rfb.readU16();
        if (sourceX + w > width || sourceY + h > height) throw new IOException("copy from outside the screen");
        // Rows are copied in the order that never overwrites a row still to be read.
        if (sourceY >= y) {
            for (int line = 0; line < h; ++line) copyRow(sourceX, sourceY + line, x, y + line, w);
        } else {
            for (int line = h - 1; line >= 0; --line) copyRow(sourceX, sourceY + line, x, y + line, w);
        }
    }

    private void copyRow(int sourceX, int sourceY, int x, int y, int w) {
        System.arraycopy(pixels, sourceY * width + sourceX, pixels, y * width + x, w);
    }

    private void fill(int x, int y, int w, int h, int pixel) {
        for (int line = y; line < y + h; ++line) {
            int at = line * width + x;
            for (int i = 0; i < w; ++i) pixels[at + i] = pixel;
        }
    }

    private void readRre(int x, int y, int w, int h, boolean compact) throws IOException {
        int count = rfb.readU32();
        fill(x, y, w, h, rfb.readPixel());
        for (int i = 0; i < count; ++i) {
            int pixel = rfb.readPixel();
            int sx, sy, sw, sh;
            if (compact) {
                sx = rfb.readU8(); sy = rfb.readU8(); sw = rfb.readU8(); sh = rfb.readU8();
            } else {
                sx = rfb.readU16(); sy = rfb.readU16(); sw = rfb.readU16(); sh = rfb.readU16();
            }
            if (sx + sw > w || sy + sh > h) throw new IOException("subrectangle outside its rectangle");
            fill(x + sx, y + sy, sw, sh, pixel);
        }
    }

    private void readHextile(int x, int y, int w, int h) throws IOException {
        int background = 0, foreground = 0;
        for (int ty = y; ty < y + h; ty += 16) {
            for (int tx = x; tx < x + w; tx += 16) {
                int tw = Math.min(16, x + w - tx), th = Math.min(16, y + h - ty);
                int flags = rfb.readU8();
                if ((flags & 1) != 0) {
                    readRaw(tx, ty, tw, th);
                    continue;
                }
                if ((flags & 2) != 0) background = rfb.readPixel();
                fill(tx, ty, tw, th, background);
                if ((flags & 4) != 0) foreground = rfb.readPixel();
                if ((flags & 8) == 0) continue;
                int count = rfb.readU8();
                for (int i = 0; i < count; ++i) {
                    int pixel = (flags & 16) != 0 ? rfb.readPixel() : foreground;
                    int position = rfb.readU8(), size = rfb.readU8();
                    int sx = position >> 4, sy = position & 15, sw = (size >> 4) + 1, sh = (size & 15) + 1;
                    if (sx + sw > tw || sy + sh > th) throw new IOException("subrectangle outside its tile");
                    fill(tx + sx, ty + sy, sw, sh, pixel);
                }
            }
        }
    }

    // ------------------------------------------------------------- pointer

    private void sendPointer(MouseEvent event) {
        viewer.send(rfb, 'p', buttons, event.getX(), event.getY());
    }

    private static int buttonBit(MouseEvent event) {
        switch (event.getButton()) {
            case MouseEvent.BUTTON1: return 1;
            case MouseEvent.BUTTON2: return 2;
            case MouseEvent.BUTTON3: return 4;
            default: return 0;
        }
    }

    @Override
    public void mousePressed(MouseEvent event) {
        requestFocus();
        buttons |= buttonBit(event);
        sendPointer(event);
    }

    @Override
    public void mouseReleased(MouseEvent event) {
        buttons &= ~buttonBit(event);
        sendPointer(event);
    }

    @Override
    public void mouseMoved(MouseEvent event) {
        sendPointer(event);
    }

    @Override
    public void mouseDragged(MouseEvent event) {
        sendPointer(event);
    }

    // A wheel notch is a press and release of button 4 (up) or 5 (down).
    @Override
    public void mouseWheelMoved(MouseWheelEvent event) {
        int bit = event.getWheelRotation() < 0 ? 8 : 16;
        for (int notch = 0; notch < Math.abs(event.getWheelRotation()); ++notch) {
            viewer.send(rfb, 'p', buttons | bit, event.getX(), event.getY());
            viewer.send(rfb, 'p', buttons, event.getX(), event.getY());
        }
    }

    @Override
    public void mouseClicked(MouseEvent event) {}

    // Coming back to the picture, with the pointer or the focus, is when
    // text copied elsewhere meanwhile goes to the remote clipboard.
    @Override
    public void mouseEntered(MouseEvent event) {
        viewer.offerLocalClipboard();
    }

    @Override
    public void mouseExited(MouseEvent event) {}

    // ------------------------------------------------------------ keyboard

    private static int specialKeysym(int code) {
        switch (code) {
            case KeyEvent.VK_BACK_SPACE: return 0xFF08;
            case KeyEvent.VK_TAB: return 0xFF09;
            case KeyEvent.VK_ENTER: return 0xFF0D;
            case KeyEvent.VK_ESCAPE: return 0xFF1B;
            case KeyEvent.VK_DELETE: return 0xFFFF;
            case KeyEvent.VK_HOME: return 0xFF50;
            case KeyEvent.VK_LEFT: return 0xFF51;
            case KeyEvent.VK_UP: return 0xFF52;
            case KeyEvent.VK_RIGHT: return 0xFF53;
            case KeyEvent.VK_DOWN: return 0xFF54;
            case KeyEvent.VK_PAGE_UP: return 0xFF55;
            case KeyEvent.VK_PAGE_DOWN: return 0xFF56;
            case KeyEvent.VK_END: return 0xFF57;
            case KeyEvent.VK_INSERT: return 0xFF63;
            case KeyEvent.VK_SHIFT: return 0xFFE1;
            case KeyEvent.VK_CONTROL: return 0xFFE3;
            case KeyEvent.VK_META: return 0xFFE7;
            case KeyEvent.VK_ALT: return 0xFFE9;
            case KeyEvent.VK_ALT_GRAPH: return 0xFE03;
            default: break;
        }
        if (code >= KeyEvent.VK_F1 && code <= KeyEvent.VK_F12) return 0xFFBE + (code - KeyEvent.VK_F1);
        return 0;
    }

    // The keysym of a key press: special keys by code, characters by the
    // character typed (Latin-1 directly, the rest as Unicode keysyms); with
    // Ctrl held the letter itself rather than the control character.
    static int keysymFor(KeyEvent event) {
        int special = specialKeysym(event.getKeyCode());
        if (special != 0) return special;
        char typed = event.getKeyChar();
        int code = event.getKeyCode();
        if ((event.getModifiersEx() & InputEvent.CTRL_DOWN_MASK) != 0 && code >= KeyEvent.VK_A && code <= KeyEvent.VK_Z) {
            boolean shift = (event.getModifiersEx() & InputEvent.SHIFT_DOWN_MASK) != 0;
            return (shift ? 'A' : 'a') + (code - KeyEvent.VK_A);
        }
        if (typed == KeyEvent.CHAR_UNDEFINED || typed < 0x20) return 0;
        if (typed <= 0xFF) return typed;
        return 0x01000000 | typed;
    }

    @Override
    public void keyPressed(KeyEvent event) {
        event.consume();
        int keysym = keysymFor(event);
        if (keysym == 0) return;
        keysDown.put(event.getKeyCode(), keysym);
        viewer.send(rfb, 'k', keysym, 1, 0);
    }

    @Override
    public void keyReleased(KeyEvent event) {
        event.consume();
        Integer keysym = keysDown.remove(event.getKeyCode());
        if (keysym != null) viewer.send(rfb, 'k', keysym, 0, 0);
    }

    @Override
    public void keyTyped(KeyEvent event) {
        event.consume();
    }

    // Keys still down when the window loses the focus would stay down on
    // the server; release them.
    @Override
    public void focusLost(FocusEvent event) {
        for (Integer keysym : keysDown.values()) viewer.send(rfb, 'k', keysym, 0, 0);
        keysDown.clear();
    }

    @Override
    public void focusGained(FocusEvent event) {
        viewer.offerLocalClipboard();
    }
}
