import java.awt.image.ColorModel;
import java.awt.image.DirectColorModel;
import java.awt.image.MemoryImageSource;

// The viewer's picture: an image over the framebuffer's own int array, so a
// decoded rectangle only needs newPixels on its area to show.
public class animatedMemoryImageSource extends MemoryImageSource {
    // Pixels are 0x00RRGGBB, as the viewer asks the server to send them.
    public static final ColorModel MODEL = new DirectColorModel(24, 0xFF0000, 0x00FF00, 0x0000FF);

    public animatedMemoryImageSource(int width, int height, int[] pixels) {
        super(width, height, MODEL, pixels, 0, width);
        setAnimated(true);
        setFullBufferUpdates(false);
    }
}
