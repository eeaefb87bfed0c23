// DES (FIPS 46-3) on single 8-byte blocks, enough for the RFB challenge:
// the password's first eight characters, each byte with its bits reversed,
// are the key that encrypts both halves of the server's 16-byte challenge.
public class DesCipher {
    private static final int[] IP = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
        62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
        57, 49, 41, 33, 25, 17, 9, 1, 59, 51, 43, 35, 27, 19, 11, 3,
        61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
    private static final int[] E = {32, 1, 2, 3, 4, 5, 4, 5, 6, 7, 8, 9, 8, 9, 10, 11,
        12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
        22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
    private static final int[] P = {16, 7, 20, 21, 29, 12, 28, 17, 1, 15, 23, 26, 5, 18, 31, 10,
        2, 8, 24, 14, 32, 27, 3, 9, 19, 13, 30, 6, 22, 11, 4, 25};
    private static final int[] PC1 = {57, 49, 41, 33, 25, 17, 9, 1, 58, 50, 42, 34, 26, 18,
        10, 2, 59, 51, 43, 35, 27, 19, 11, 3, 60, 52, 44, 36,
        63, 55, 47, 39, 31, 23, 15, 7, 62, 54, 46, 38, 30, 22,
        14, 6, 61, 53, 45, 37, 29, 21, 13, 5, 28, 20, 12, 4};
    private static final int[] PC2 = {14, 17, 11, 24, 1, 5, 3, 28, 15, 6, 21, 10, 23, 19, 12, 4,
        26, 8, 16, 7, 27, 20, 13, 2, 41, 52, 31, 37, 47, 55, 30, 40,
        51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
    private static final int[] SHIFTS = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
    private static final int[][] S = {
        {14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7, 0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8,
         4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0, 15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13},
        {15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10, 3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5,
         0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15, 13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9},
        {10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8, 13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1,
         13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7, 1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12},
        {7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15, 13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9,
         10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4, 3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14},
        {2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9, 14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6,
         4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14, 11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3},
        {12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11, 10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8,
         9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6, 4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13},
        {4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1, 13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6,
         1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2, 6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12},
        {13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7, 1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2,
         7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8, 2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11}};

    private final int[][] subkeys = new int[16][];

    public DesCipher(byte[] key) {
        int[] cd = select(unpack(key, 0), PC1, 56);
        for (int round = 0; round < 16; ++round) {
            for (int shift = 0; shift < SHIFTS[round]; ++shift) {
                int c0 = cd[0], d0 = cd[28];
                System.arraycopy(cd, 1, cd, 0, 27);
                System.arraycopy(cd, 29, cd, 28, 27);
                cd[27] = c0;
                cd[55] = d0;
            }
            subkeys[round] = select(cd, PC2, 48);
        }
    }

    // The RFB response to a challenge: the key bytes are the password's
    // characters with their bit order reversed, padded with zeros.
    public static byte[] rfbResponse(byte[] challenge, String password) {
        byte[] key = new byte[8];
        for (int i = 0; i < 8 && i < password.length(); ++i) {
            key[i] = (byte) (Integer.reverse(password.charAt(i) & 0xFF) >>> 24);
        }
        DesCipher cipher = new DesCipher(key);
        byte[] response = new byte[16];
        cipher.encrypt(challenge, 0, response, 0);
        cipher.encrypt(challenge, 8, response, 8);
        return response;
    }

    public void encrypt(byte[] input, int inputOffset, byte[] output, int outputOffset) {
        int[] block = select(unpack(input, inputOffset), IP, 64);
        int[] left = new int[32], right = new int[32];
        System.arraycopy(block, 0, left, 0, 32);
        System.arraycopy(block, 32, right, 0, 32);
        for (int round = 0; round < 16; ++round) {
            int[] mixed = feistel(right, subkeys[round]);
            for (int i = 0; i < 32; ++i) mixed[i] ^= left[i];
            left = right;
            right = mixed;
        }
        int[] preoutput = new int[64];
        System.arraycopy(right, 0, preoutput, 0, 32);
        System.arraycopy(left, 0, preoutput, 32, 32);
        int[] result = new int[64];
        for (int i = 0; i < 64; ++i) result[IP[i] - 1] = preoutput[i];
        for (int i = 0; i < 8; ++i) {
            int value = 0;
            for (int bit = 0; bit < 8; ++bit) value = (value << 1) | result[i * 8 + bit];
            output[outputOffset + i] = (byte) value;
        }
    }

    private static int[] unpack(byte[] bytes, int offset) {
        int[] bits = new int[64];
        for (int i = 0; i < 64; ++i) bits[i] = (bytes[offset + i / 8] >> (7 - i % 8)) & 1;
        return bits;
    }

    private static int[] select(int[] source, int[] table, int count) {
        int[] result = new int[count];
        for (int i = 0; i < count; ++i) result[i] = source[table[i] - 1];
        return result;
    }

    private static int[] feistel(int[] right, int[] subkey) {
        int[] expanded = select(right, E, 48);
        int[] substituted = new int[32];
        for (int box = 0; box < 8; ++box) {
            int[] bit = new int[6];
            for (int i = 0; i < 6; ++i) bit[i] = expanded[box * 6 + i] ^ subkey[box * 6 + i];
            int row = bit[0] * 2 + bit[5];
            int column = bit[1] * 8 + bit[2] * 4 + bit[3] * 2 + bit[4];
            int value = S[box][row * 16 + column];
            for (int i = 0; i < 4; ++i) substituted[box * 4 + i] = (value >> (3 - i)) & 1;
        }
        return select(substituted, P, 32);
    }
}
