package com.vondrel.zarn;

import java.io.File;

/**
 * Loads libzarn as the camera application does and draws the synthetic scene
 * offscreen: the bird's-eye view beside the front camera with the guide lines
 * of a 15-degree left turn (view 0), then the orbiting 3D view (view 5).
 * Arguments: the library path, the files folder, the camera mosaic picture,
 * the two pictures to write (view 0, view 5), then optionally VIEW=PICTURE
 * pairs of further views to draw and write.
 */
public class Demo {
    static final int CMD_VIEW_MODE = 0, CMD_GEAR = 1, CMD_STEERING_ANGLE = 3, CMD_SCREEN_PRESET = 19;
    static final int FRAMES_PER_VIEW = 5;

    static int drawFrames(int mosaic, int n) {
        int drawn = 0;
        for (int i = 0; i < n; i++)
            if (ZARN.Draw(new int[] {mosaic}) == 1)
                drawn++;
        return drawn;
    }

    public static void main(String[] args) {
        System.load(args[0]);
        String files = args[1];
        ZARN.assetRoot = files;
        new File(files, "common").mkdirs();
        if (!HostGl.makeCurrent(1024, 600)) {
            System.out.println("demo: no GL context");
            System.exit(1);
        }
        ZARN.SetCmd(CMD_SCREEN_PRESET, 0);
        int init = ZARN.Init(files);
        int mosaic = HostGl.loadMosaic(args[2]);
        if (mosaic == 0)
            mosaic = HostGl.makeMosaic();
        ZARN.SetCmd(CMD_VIEW_MODE, 0);
        ZARN.SetCmd(CMD_GEAR, 0);
        ZARN.SetCmd(CMD_STEERING_ANGLE, 15);
        int frames = drawFrames(mosaic, FRAMES_PER_VIEW);
        boolean saved = HostGl.savePicture(args[3]);
        ZARN.SetCmd(CMD_VIEW_MODE, 5);
        frames += drawFrames(mosaic, FRAMES_PER_VIEW);
        saved &= HostGl.savePicture(args[4]);
        int extra = 0;
        for (int i = 5; i < args.length; i++) {
            String[] vp = args[i].split("=", 2);
            ZARN.SetCmd(CMD_VIEW_MODE, Integer.parseInt(vp[0]));
            frames += drawFrames(mosaic, FRAMES_PER_VIEW);
            saved &= HostGl.savePicture(vp[1]);
            extra++;
        }
        System.out.println("demo: Init " + init + ", " + frames + " frames drawn, GL error " + HostGl.glError()
            + (saved ? ", pictures " + args[3] + " and " + args[4] : ", no picture written"));
        System.exit(init == 1 && frames == (2 + extra) * FRAMES_PER_VIEW && saved ? 0 : 1);
    }
}
