import java.applet.Applet;
import java.awt.BorderLayout;
import java.awt.Button;
import java.awt.Component;
import java.awt.EventQueue;
import java.awt.FlowLayout;
import java.awt.Frame;
import java.awt.Label;
import java.awt.Panel;
import java.awt.Point;
import java.awt.Toolkit;
import java.awt.datatransfer.Clipboard;
import java.awt.datatransfer.DataFlavor;
import java.awt.datatransfer.StringSelection;
import java.awt.event.ActionEvent;
import java.awt.event.ActionListener;
import java.awt.event.WindowEvent;
import java.awt.event.WindowListener;
import java.io.IOException;
import java.lang.reflect.InvocationTargetException;

// The ZEB viewer: an RFB 3.3 viewer that runs as the applet of QUIRN's web
// page (the RFB port comes from the applet parameter PORT) or on its own:
//
//   java -jar zebviewer.jar HOST PORT [ENCODING]
//
// ENCODING (Hextile, Raw, RRE or CoRRE; also the applet parameter ENCODING)
// chooses the preferred encoding; the options window changes it later.
public class zebviewer extends Applet implements Runnable, ActionListener, WindowListener {
    private static final long serialVersionUID = 1L;

    private String host;
    private int port;
    private String encoding;
    private Frame frame;  // only when running on its own
    private Thread thread;
    private rfbProto rfb;
    private zebCanvas canvas;
    private optionsFrame options;
    private clipboardFrame clipboard;
    private String lastLocalClipboard;
    private final Label status = new Label("", Label.CENTER);
    private final Button optionsButton = new Button("Options");
    private final Button clipboardButton = new Button("Clipboard");
    private final Button ctrlAltDelButton = new Button("Send Ctrl-Alt-Del");
    private final Button disconnectButton = new Button("Disconnect");

    public static void main(String[] args) {
        if (args.length < 2) {
            System.err.println("usage: java -jar zebviewer.jar HOST PORT [ENCODING]");
            System.exit(2);
        }
        zebviewer viewer = new zebviewer();
        viewer.host = args[0];
        try {
            viewer.port = Integer.parseInt(args[1]);
        } catch (NumberFormatException e) {
            System.err.println("zebviewer: the port must be a number, not " + args[1]);
            System.exit(2);
        }
        viewer.encoding = args.length > 2 ? args[2] : null;
        viewer.frame = new Frame("ZEB viewer");
        viewer.frame.addWindowListener(viewer);
        viewer.frame.add(viewer, BorderLayout.CENTER);
        viewer.setUp();
        viewer.frame.pack();
        viewer.frame.setVisible(true);
        viewer.start();
    }

    @Override
    public void init() {
        if (frame != null) return;
        host = getCodeBase().getHost();
        String portText = getParameter("PORT");
        try {
            port = Integer.parseInt(portText == null ? "" : portText.trim());
        } catch (NumberFormatException e) {
            port = 0;
        }
        encoding = getParameter("ENCODING");
        setUp();
    }

    private void setUp() {
        setLayout(new BorderLayout());
        Panel buttons = new Panel(new FlowLayout(FlowLayout.LEFT, 4, 2));
        for (Button button : new Button[] {optionsButton, clipboardButton, ctrlAltDelButton, disconnectButton}) {
            button.addActionListener(this);
            buttons.add(button);
        }
        add(buttons, BorderLayout.NORTH);
        add(status, BorderLayout.CENTER);
        options = new optionsFrame(this, encoding);
        clipboard = new clipboardFrame(this);
    }

    @Override
    public synchronized void start() {
        if (thread != null) return;
        thread = new Thread(this, "zebviewer");
        thread.start();
    }

    @Override
    public void stop() {
        // An applet's page was left: the connection goes with it.
        if (frame == null) disconnect();
    }

    @Override
    public void run() {
        try {
            if (port <= 0) throw new IOException("no RFB port given");
            showStatus("Connecting to " + host + ":" + port);
            rfb = new rfbProto(host, port);
            if (rfb.handshake() == rfbProto.AUTH_DES_CHALLENGE) rfb.authenticate(askPassword());
            rfb.initialise(true);
            rfb.writePixelFormat();
            rfb.writeEncodings(options.encodings());
            showCanvas();
            rfb.writeUpdateRequest(0, 0, rfb.width, rfb.height, false);
            readMessages();
        } catch (IOException e) {
            showStatus("Disconnected: " + e.getMessage());
        } catch (InterruptedException e) {
            showStatus("Disconnected");
        }
        if (rfb != null) rfb.close();
    }

    private String askPassword() throws InterruptedException {
        authenticationPanel prompt = new authenticationPanel();
        replaceCenter(prompt);
        prompt.focusField();
        // Said once the field can take the keys, which scripts wait for.
        for (int tries = 0; tries < 100 && !prompt.fieldHasFocus(); ++tries) Thread.sleep(20);
        showStatus("Password required");
        String password = prompt.waitForPassword();
        showStatus("Authenticating");
        return password;
    }

    private void showCanvas() {
        canvas = new zebCanvas(this, rfb);
        if (frame != null) frame.setTitle("ZEB desktop [" + rfb.desktopName + "]");
        replaceCenter(canvas);
        canvas.requestFocus();
        // Tests and scripts find the picture on the screen by this line.
        for (int tries = 0; tries < 100 && !canvas.isShowing(); ++tries) {
            try {
                Thread.sleep(20);
            } catch (InterruptedException e) {
                return;
            }
        }
        if (canvas.isShowing()) {
            Point at = settledCanvasLocation();
            System.out.println("zebviewer : canvas at " + at.x + " " + at.y);
            System.out.flush();
        }
    }

    // A frame packed again after a new desktop size can report its canvas
    // at a passing place before the window system has laid it out: the
    // place is read once the event queue has run and it holds still.
    private Point settledCanvasLocation() {
        Point at = canvas.getLocationOnScreen();
        for (int tries = 0; tries < 50; ++tries) {
            try {
                EventQueue.invokeAndWait(() -> {});
                Toolkit.getDefaultToolkit().sync();
                Thread.sleep(40);
            } catch (InterruptedException | InvocationTargetException e) {
                return at;
            }
            Point now = canvas.getLocationOnScreen();
            if (now.equals(at)) return now;
            at = now;
        }
        return at;
    }

    private void readMessages() throws IOException {
        for (;;) {
            int type = rfb.readU8();
            switch (type) {
                case rfbProto.MESSAGE_UPDATE:
                    // A new desktop size: a new canvas, and the whole new
                    // picture.
                    boolean resized = canvas.readUpdate();
                    if (resized) showCanvas();
                    rfb.writeUpdateRequest(0, 0, rfb.width, rfb.height, !resized);
                    break;
                case rfbProto.MESSAGE_COLOURMAP:
                    // We asked for true colour; a colour map is read and dropped.
                    rfb.skip(3);
                    int count = rfb.readU16();
                    rfb.skip(count * 6);
                    break;
                case rfbProto.MESSAGE_BELL:
                    Toolkit.getDefaultToolkit().beep();
                    break;
                case rfbProto.MESSAGE_CUTTEXT:
                    rfb.skip(3);
                    receiveClipboard(rfb.readString());
                    break;
                default:
                    throw new IOException("unknown message type " + type);
            }
        }
    }

    private void replaceCenter(Component component) {
        BorderLayout layout = (BorderLayout) getLayout();
        Component old = layout.getLayoutComponent(BorderLayout.CENTER);
        if (old != null) remove(old);
        add(component, BorderLayout.CENTER);
        validate();
        if (frame != null) frame.pack();
    }

    @Override
    public void showStatus(String text) {
        status.setText(text);
        if (canvas != null && text.startsWith("Disconnected")) replaceCenter(status);
        if (frame != null) System.err.println("zebviewer : " + text);
        else super.showStatus(text);
    }

    // ------------------------------------------- events to the server

    // One entry for every input event: 'k' key (keysym, down), 'p' pointer
    // (buttons, x, y). A failed send ends the connection.
    void send(rfbProto connection, char kind, int a, int b, int c) {
        try {
            if (kind == 'k') connection.writeKey(a, b != 0);
            else connection.writePointer(a, b, c);
        } catch (IOException e) {
            connection.close();
        }
    }

    void sendClipboard(String text) {
        if (rfb == null) return;
        try {
            rfb.writeCutText(text.replace("\r\n", "\n"));
        } catch (IOException e) {
            rfb.close();
        }
    }

    void encodingsChanged() {
        if (rfb == null) return;
        try {
            rfb.writeEncodings(options.encodings());
        } catch (IOException e) {
            rfb.close();
        }
    }

    private void receiveClipboard(String text) {
        clipboard.setRemoteText(text);
        Clipboard local = localClipboard();
        if (local == null) return;
        lastLocalClipboard = text;
        local.setContents(new StringSelection(text), null);
    }

    // Sends the local clipboard's text when it changed since last seen.
    void offerLocalClipboard() {
        Clipboard local = localClipboard();
        if (local == null) return;
        try {
            String text = (String) local.getData(DataFlavor.stringFlavor);
            if (text != null && !text.equals(lastLocalClipboard)) {
                lastLocalClipboard = text;
                sendClipboard(text);
            }
        } catch (Exception e) {
            // No text on the clipboard: nothing to offer.
        }
    }

    // The system clipboard, when this viewer may use it (an applet in a
    // browser's sandbox may not).
    private Clipboard localClipboard() {
        if (frame == null) return null;
        try {
            return Toolkit.getDefaultToolkit().getSystemClipboard();
        } catch (Exception e) {
            return null;
        }
    }

    private void disconnect() {
        if (rfb != null) rfb.close();
    }

    @Override
    public void actionPerformed(ActionEvent event) {
        Object source = event.getSource();
        if (source == optionsButton) {
            options.setVisible(true);
        } else if (source == clipboardButton) {
            clipboard.setVisible(true);
        } else if (source == ctrlAltDelButton && rfb != null) {
            int[] keys = {0xFFE3, 0xFFE9, 0xFFFF};
            for (int key : keys) send(rfb, 'k', key, 1, 0);
            for (int i = keys.length - 1; i >= 0; --i) send(rfb, 'k', keys[i], 0, 0);
        } else if (source == disconnectButton) {
            disconnect();
        }
    }

    @Override
    public void windowClosing(WindowEvent event) {
        disconnect();
        System.exit(0);
    }

    @Override
    public void windowOpened(WindowEvent event) {}

    @Override
    public void windowClosed(WindowEvent event) {}

    @Override
    public void windowIconified(WindowEvent event) {}

    @Override
    public void windowDeiconified(WindowEvent event) {}

    @Override
    public void windowActivated(WindowEvent event) {}

    @Override
    public void windowDeactivated(WindowEvent event) {}
}
