import java.awt.Button;
import java.awt.Checkbox;
import java.awt.Choice;
import java.awt.Frame;
import java.awt.GridLayout;
import java.awt.Label;
import java.awt.event.ActionEvent;
import java.awt.event.ActionListener;
import java.awt.event.ItemEvent;
import java.awt.event.ItemListener;
import java.awt.event.WindowEvent;
import java.awt.event.WindowListener;

// The viewer's options: the preferred encoding and whether CopyRect may be
// used. A change takes effect at once.
public class optionsFrame extends Frame implements ActionListener, ItemListener, WindowListener {
    private static final long serialVersionUID = 1L;

    static final String[] NAMES = {"Hextile", "Raw", "RRE", "CoRRE"};
    static final int[] ENCODINGS = {rfbProto.ENCODING_HEXTILE, rfbProto.ENCODING_RAW, rfbProto.ENCODING_RRE,
        rfbProto.ENCODING_CORRE};

    private final zebviewer viewer;
    private final Choice encodingChoice = new Choice();
    private final Checkbox copyRectBox = new Checkbox("Use CopyRect", true);
    private final Button closeButton = new Button("Close");

    public optionsFrame(zebviewer viewer, String preferred) {
        super("ZEB options");
        this.viewer = viewer;
        setLayout(new GridLayout(3, 2, 4, 4));
        for (String name : NAMES) encodingChoice.add(name);
        if (preferred != null) {
            for (String name : NAMES) {
                if (name.equalsIgnoreCase(preferred)) encodingChoice.select(name);
            }
        }
        add(new Label("Encoding"));
        add(encodingChoice);
        add(copyRectBox);
        add(new Label(""));
        add(new Label(""));
        add(closeButton);
        encodingChoice.addItemListener(this);
        copyRectBox.addItemListener(this);
        closeButton.addActionListener(this);
        addWindowListener(this);
        pack();
    }

    // The preferred encoding first, then CopyRect, then the others, and
    // last that the viewer follows a new desktop size.
    public int[] encodings() {
        int preferred = ENCODINGS[encodingChoice.getSelectedIndex()];
        int[] list = new int[ENCODINGS.length + (copyRectBox.getState() ? 1 : 0) + 2];
        int count = 0;
        list[count++] = preferred;
        if (copyRectBox.getState()) list[count++] = rfbProto.ENCODING_COPYRECT;
        for (int encoding : ENCODINGS) {
            if (encoding != preferred) list[count++] = encoding;
        }
        list[count++] = rfbProto.ENCODING_DESKTOP_SIZE;
        list[count++] = rfbProto.ENCODING_CURSOR;
        return list;
    }

    @Override
    public void itemStateChanged(ItemEvent event) {
        viewer.encodingsChanged();
    }

    @Override
    public void actionPerformed(ActionEvent event) {
        setVisible(false);
    }

    @Override
    public void windowClosing(WindowEvent event) {
        setVisible(false);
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
