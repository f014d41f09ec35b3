// replaced by the real module at merge
void a2dp_player_setvol(float) {}
