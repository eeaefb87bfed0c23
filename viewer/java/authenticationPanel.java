import java.awt.Button;
import java.awt.FlowLayout;
import java.awt.Label;
import java.awt.Panel;
import java.awt.TextField;
import java.awt.event.ActionEvent;
import java.awt.event.ActionListener;

// The password prompt shown while the server waits for the DES response.
// The typed password is only echoed as stars and kept no longer than the
// answer to the challenge needs it.
public class authenticationPanel extends Panel implements ActionListener {
    private static final long serialVersionUID = 1L;

    private final TextField passwordField = new TextField(12);
    private final Button okButton = new Button("OK");
    private String password;

    public authenticationPanel() {
        setLayout(new FlowLayout(FlowLayout.CENTER, 8, 16));
        add(new Label("Password:"));
        passwordField.setEchoChar('*');
        passwordField.addActionListener(this);
        okButton.addActionListener(this);
        add(passwordField);
        add(okButton);
    }

    public void focusField() {
        passwordField.requestFocus();
    }

    public boolean fieldHasFocus() {
        return passwordField.isFocusOwner();
    }

    // Blocks the calling (network) thread until the user answers.
    public synchronized String waitForPassword() throws InterruptedException {
        while (password == null) wait();
        String answer = password;
        password = null;
        return answer;
    }

    @Override
    public synchronized void actionPerformed(ActionEvent event) {
        password = passwordField.getText();
        passwordField.setText("");
        notifyAll();
    }
}
