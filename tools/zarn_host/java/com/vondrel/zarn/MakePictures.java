package com.vondrel.zarn;

import java.awt.image.BufferedImage;
import java.io.File;
import javax.imageio.ImageIO;

/** Writes the pictures the JVM test loads: a BMP snapshot and a PNG common picture. */
public class MakePictures {
    public static void main(String[] args) throws Exception {
        String root = args[0];
        BufferedImage snap = new BufferedImage(64, 36, BufferedImage.TYPE_INT_RGB);
        for (int y = 0; y < 36; y++)
            for (int x = 0; x < 64; x++)
                snap.setRGB(x, y, (x * 4) << 16 | (y * 7) << 8 | 0x40);
        ImageIO.write(snap, "bmp", new File(root + "/sdcard/zarn/pic.bmp"));
        BufferedImage track = new BufferedImage(8, 8, BufferedImage.TYPE_INT_ARGB);
        ImageIO.write(track, "png", new File(root + "/assets/common/track.png"));
    }
}
