import java.awt.BorderLayout;
import java.awt.Button;
import java.awt.Frame;
import java.awt.Panel;
import java.awt.TextArea;
import java.awt.event.ActionEvent;
import java.awt.event.ActionListener;
import java.awt.event.WindowEvent;
import java.awt.event.WindowListener;

// Shows the remote clipboard's text and sends edited text back to it; the
// applet sandbox may not reach the local clipboard, so this window is the
// way between the two.
public class clipboardFrame extends Frame implements ActionListener, WindowListener {
    private static final long serialVersionUID = 1L;

    private final zebviewer viewer;
    private final TextArea text = new TextArea(10, 40);
    private final Button sendButton = new Button("Send to remote");
    private final Button closeButton = new Button("Close");

    public clipboardFrame(zebviewer viewer) {
        super("ZEB clipboard");
        this.viewer = viewer;
        add(text, BorderLayout.CENTER);
        Panel buttons = new Panel();
        buttons.add(sendButton);
        buttons.add(closeButton);
        add(buttons, BorderLayout.SOUTH);
        sendButton.addActionListener(this);
        closeButton.addActionListener(this);
        addWindowListener(this);
        pack();
    }

    public void setRemoteText(String remote) {
        text.setText(remote);
    }

    @Override
    public void actionPerformed(ActionEvent event) {
        if (event.getSource() == sendButton) viewer.sendClipboard(text.getText());
        else setVisible(false);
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
