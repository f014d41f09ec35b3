package com.vondrel.zarn;

import java.io.File;

/**
 * Loads libzarn as the camera application does and draws frames offscreen
 * with a four-colour camera mosaic. Arguments: the library path, the files
 * folder, the picture to write.
 */
public class Demo {
    public static void main(String[] args) {
        System.load(args[0]);
        String files = args[1];
        ZARN.assetRoot = files;
        new File(files, "common").mkdirs();
        if (!HostGl.makeCurrent(1024, 600)) {
            System.out.println("demo: no GL context");
            System.exit(1);
        }
        ZARN.SetCmd(19, 0);
        int init = ZARN.Init(files);
        int mosaic = HostGl.makeMosaic();
        int frames = 0;
        for (int i = 0; i < 50; i++) {
            if (ZARN.Draw(new int[] {mosaic}) == 1)
                frames++;
        }
        boolean saved = HostGl.savePicture(args[2]);
        System.out.println("demo: Init " + init + ", " + frames + " frames drawn, GL error " + HostGl.glError()
            + (saved ? ", last frame in " + args[2] : ", no picture written"));
        System.exit(init == 1 && frames == 50 ? 0 : 1);
    }
}
